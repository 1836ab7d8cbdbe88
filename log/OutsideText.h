#pragma once
#include <string>
#include <string_view>

namespace vendrix {

// Texts that came from a lane or a host are put into log lines only through these. Pure; any
// thread.

// Masks every card number in free text: a run of 13 to 19 digits that passes the Luhn check
// keeps its last four digits and the rest become "X". A longer run is masked the same way when
// any 13 to 19 digit stretch inside it passes, since a number glued to other digits is still a
// card number.
std::string MaskCardNumbers(std::string text);

// Writes control characters (C0 and DEL) as "\xNN" so that no outside text can end a log
// record or start a forged one. The characters in `keep` (protocol separators the log's
// traffic cleaning and its readers rely on) stay as they are; CR and LF are never among them.
std::string EscapeControls(std::string_view text, std::string_view keep = {});

// A host answer or error text for a log line: card fields and card numbers masked, every
// control character but the field separator FS escaped.
std::string HostTextForLog(std::string_view text);

// A lane message (well-formed or not) for a log line: card fields and card numbers masked,
// control characters escaped except the lane protocol's separators.
std::string LaneTextForLog(std::string_view text);

}  // namespace vendrix
