// ldns for C++: without stdbool.h first its header defines bool, true and
// false as macros, which breaks the standard library's headers.
#pragma once

// clang-format off
#include <stdbool.h>  // NOLINT(modernize-deprecated-headers)
#include <ldns/ldns.h>
// clang-format on
