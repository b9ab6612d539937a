// The definitions behind Boost.Asio's SSL headers, compiled once (BOOST_ASIO_SEPARATE_COMPILATION).
#include <utility>  // before Boost.Asio 1.74, which needs std::exchange under C++20
#include <boost/asio/ssl/impl/src.hpp>
