#include "service/kinds.hpp"

#include "service/handle_impl.hpp"

template class tavmir::service::handle::ServiceHandle<tavmir::service::SourceDetect>;
