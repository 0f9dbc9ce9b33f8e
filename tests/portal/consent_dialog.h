// Answers the desktop portal's question ("Remote desktop": share the
// monitor, allow remote interaction?) the way the teacher would, by clicking
// it, seen and clicked through the tests' own mutter session.
#pragma once

#include "tests/portal/mutter_session.h"

namespace quillmere::portal_testing {

// share: with remote interaction; share_screen_only: Share with the switch
// left off, as a hurried teacher would.
enum class consent { share, share_screen_only, cancel };

// Waits (a few seconds at most) for the dialog to show on the monitor, then
// clicks Cancel, or Share, switching on "Allow remote interaction" first
// unless the screen alone is to be shared.
// Throws std::runtime_error when no dialog shows. The desktop behind the
// dialog must hold no blue of the dialog's accent colour.
void answer_consent_dialog(mutter_session& screen, consent answer);

} // namespace quillmere::portal_testing
