// Filled in with the window tests.
