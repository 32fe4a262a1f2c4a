// ldns for C++: without stdbool.h first its header defines bool, true and
// false as macros, which breaks the standard library's headers.
#pragma once

#include <ldns/ldns.h>
#include <stdbool.h>  // NOLINT(modernize-deprecated-headers)
