// The one compilation of Asio's TLS layer (used by the tests' HTTPS server); Asio's other
// non-template parts are in tavmir-asio.
#include <boost/asio/ssl/impl/src.hpp>
