// Operations on checks that follow from their settings: the check type and
// class, the configuration version, and untyped access to the settings member.
#pragma once

#include <optional>
#include <string>

#include <google/protobuf/message.h>

#include "pb/watchmere/checks.pb.h"
#include "pb/watchmere/enums.h"

namespace watchmere {

// The type of the first settings member that is set, tested in the order of
// the CheckType values; nothing set gives nullopt.
std::optional<CheckType> CheckTypeOf(const CheckSettings& settings);

// As checkType, but a check without settings is a programming error (checks
// are validated before anyone asks): aborts with "unhandled check type".
CheckType Type(const Check& check);
CheckType Type(const AdHocCheck& check);

CheckClass Class(const Check& check);

// Modified (seconds) times 1e9, truncated toward zero, in decimal. A NaN
// gives "0"; values beyond the 64-bit range saturate at its ends.
std::string ConfigVersion(const Check& check);

// The first settings member that is set, in field-number order, or nullptr.
const google::protobuf::Message* GetValue(const CheckSettings& settings);

// Stores a copy of value in the member of its type when it is one of the nine
// settings messages, and returns true; otherwise changes nothing.
bool SetValue(CheckSettings* settings, const google::protobuf::Message& value);

}  // namespace watchmere
