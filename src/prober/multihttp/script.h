// The runner script of a multi-step HTTP check: the entries' requests one
// after the other, each response tested by its assertions (the first failure
// ends the run) and values taken from it for the requests that follow.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pb/watchmere/checks.pb.h"

namespace prober::multihttp {

// Where the script loads its JSON-path and URL modules from.
inline constexpr char kScriptLibraryUrl[] = "https://jslib.vexa.io";
// The user agent the script's requests carry; fixed, not the agent's own.
inline constexpr char kScriptUserAgent[] =
    "watchmere-agent/v0.14.3 (linux amd64; g64b8bab; unknown; +https://github.com/watchmere/watchmere-agent)";

// A condition the script has no test for (TYPE_OF), or a value outside its
// enumeration. Generation fails with it rather than write a script that
// cannot run.
const base::Error& ErrUnsupportedAssertion();
// A method outside the HttpMethod enumeration.
const base::Error& ErrUnsupportedMethod();
// A variable type outside its enumeration.
const base::Error& ErrUnsupportedVariable();

// The whole script. Errors come as "executing script template: %w".
base::Result<std::string> SettingsToScript(const watchmere::MultiHttpSettings& settings);

// The pieces the script is made of, each for one part of an entry.

// "<url_var>.searchParams.append(<name>, <value>)" per query field.
std::vector<std::string> BuildQueryParams(std::string_view url_var, const watchmere::MultiHttpEntryRequest& request);
// null without a body, "" for an empty payload, else the payload decoded
// from unpadded base64 at run time. body is null when the request has none.
std::string BuildBody(const watchmere::HttpRequestBody* body);
// One replaceAll per distinct variable reference of the payload.
std::vector<std::string> InterpolateBodyVariables(std::string_view body_var, const watchmere::HttpRequestBody* body);
// The request's headers object; empty with neither headers nor a body.
std::string BuildHeaders(const google::protobuf::RepeatedPtrField<watchmere::HttpHeader>& headers,
                         const watchmere::HttpRequestBody* body);
// The check of one assertion and the failure that ends the run.
base::Result<std::string> BuildChecks(std::string_view url_var, std::string_view method,
                                      const watchmere::MultiHttpEntryAssertion& assertion);
// The statement that stores one variable.
base::Result<std::string> BuildVars(const watchmere::MultiHttpEntryVariable& variable);

}  // namespace prober::multihttp
