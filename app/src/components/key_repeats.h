#pragma once

class QKeyEvent;

namespace halvyn {

// Whether a key press is a held key's repeat. The toolkit marks a repeat by looking, at the
// key's release, for a press that follows it at once; on a busy X connection that look misses
// now and then, and the repeat comes as a fresh press. A repeat's release and press share their
// time stamp, which no hand can do, so a press with the time of the same key's last release is
// taken for a repeat too.
bool isKeyRepeat(const QKeyEvent* event);

// Starts noting key releases for isKeyRepeat, once for the application; the window and the
// dialogs call it when they are made.
void watchKeyRepeats();

}  // namespace halvyn
