#pragma once
#include <QTreeWidget>
#include <ctime>
#include <string>
#include <vector>

namespace vendrix {

// The "Network Traffic" list: one column, newest line first. Each line is stamped with the
// local time "[%m/%d/%y %H:%M:%S] ". More than 50 lines are cut back to the newest 25.
//
// Window thread only.
class TrafficView : public QTreeWidget {
public:
    static constexpr int kMaxLines = 50;
    static constexpr int kKeptLines = 25;

    explicit TrafficView(QWidget* parent = nullptr);

    // Adds `text` at the top, stamped with `when` (the local time).
    void AddLine(const std::string& text, std::time_t when);
    void AddLine(const std::string& text) { AddLine(text, std::time(nullptr)); }

    // The lines as shown, newest first.
    std::vector<std::string> Lines() const;
};

}  // namespace vendrix
