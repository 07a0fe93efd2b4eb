#pragma once

// The kinds of service that this build starts, each with its handle: generated from
// kinds.tvs, where a service is declared.

#include "tavmir_service_model/kinds_services.hpp"
