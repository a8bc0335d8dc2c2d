#pragma once
// Copying the text selected with the mouse to the clipboard. The terminal
// toolkit supplies its widgets, its own copy operation and notifications
// through ClipboardHost; the copy tries a clipboard helper program (when a
// display is set), then the toolkit's copy and the terminal's OSC 52
// sequence, which also reaches the local clipboard over SSH and in tmux.
#include <string>
#include <vector>

namespace vxdiag::agent {

// Characters of the copied text shown in the notice.
inline constexpr size_t PREVIEW_MAX_LENGTH = 40;

class SelectableWidget {
public:
    virtual ~SelectableWidget() = default;
    // Whether the widget holds a text selection that has an end.
    virtual bool has_selection() const = 0;
    // The selected text; may throw.
    virtual std::string selected_text() const = 0;
};

enum class NoticeSeverity { Information, Warning };

class ClipboardHost {
public:
    virtual ~ClipboardHost() = default;
    // Every widget of the application, in the toolkit's order.
    virtual std::vector<const SelectableWidget*> widgets() const = 0;
    // The toolkit's own copy-to-clipboard; throws when it fails.
    virtual void copy_to_clipboard(const std::string& text) = 0;
    virtual void notify(const std::string& message, NoticeSeverity severity, double timeout_seconds,
                        bool markup) = 0;
};

// Copies the selection of every widget that has one (joined by line feeds;
// selections of only white space are left out) and notifies: "\"<preview>\"
// copied", or "Failed to copy - no clipboard method available". Nothing
// selected: no notice. Never throws.
void copy_selection_to_clipboard(ClipboardHost& host);

// The notice's preview of the kept texts: joined by the charset's newline
// glyph (remaining line breaks too), cut to PREVIEW_MAX_LENGTH - 1
// characters and the ellipsis glyph when longer than PREVIEW_MAX_LENGTH.
std::string selection_preview(const std::vector<std::string>& texts);

// ESC "]52;c;" base64(text) BEL; inside tmux wrapped for pass-through:
// ESC "Ptmux;" ESC <sequence> ESC "\".
std::string osc52_sequence(const std::string& text, bool inside_tmux);
// Writes the sequence (wrapped when TMUX is set and not empty) to
// "/dev/tty". Throws std::system_error when the terminal cannot be opened or
// written.
void copy_osc52(const std::string& text);

// Pipes the text to the first clipboard helper program found on PATH for
// the current display: "wl-copy" (WAYLAND_DISPLAY), "xclip -selection
// clipboard", "xsel --clipboard --input" (DISPLAY). False when none is
// available or the helper failed.
bool copy_with_helper_program(const std::string& text);

}  // namespace vxdiag::agent
