/*
 * Starts the application through run(), which ends the process itself.
 */
#include "lumora/desktop/app.hpp"

int main() { lumora::desktop::run(); }
