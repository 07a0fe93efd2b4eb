// The one compilation of Asio's non-template parts (BOOST_ASIO_SEPARATE_COMPILATION is set
// for every source of the project).
#include <boost/asio/impl/src.hpp>
