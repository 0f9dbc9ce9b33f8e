// The "/keyboard-action" handler: types a text, presses one named key, or
// presses one combination of named keys, as the request's JSON body asks.
#pragma once

#include "platform/http.h"
#include "platform/input.h"

namespace quillmere {

// The longest keyboard request body kept. A text of 10,000 characters, pages
// more than anyone sends from a tablet at once, fits even when the app's JSON
// writer escapes every character as \uXXXX (six bytes each).
inline constexpr std::size_t KEYBOARD_BODY_LIMIT = 64 << 10;

// Whether a Content-Type header value names application/json (media type
// compared without regard to case; parameters such as charset allowed).
bool is_json_content_type(std::string_view content_type);

// Reads the body as JSON only when the request says application/json. Carries
// out the first set member of "text", "key", "hotkeys" (a member is set unless
// it is absent, null, false, 0, "", [] or {}). Gives the status reply:
// "success" with 200 once the action has returned, "error" with 400 for an
// unreadable or non-object body, a member of a form its action cannot take,
// or a failure of the input facility. Runs on the request's thread.
reply keyboard_action(request& req, input_facility& input);

} // namespace quillmere
