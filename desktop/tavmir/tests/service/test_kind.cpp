/*
 * Instantiates the test kind's handle here once, as the header's extern declaration needs.
 */
#include "service/test_kind.hpp"

#include "service/handle_impl.hpp"

template class tavmir::service::handle::ServiceHandle<tavmir::service::test::TestKind>;
