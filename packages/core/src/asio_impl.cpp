// Separate compilation of Asio, Asio's TLS layer and Beast: one translation unit for the whole
// product keeps every other file's compile time sane.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
