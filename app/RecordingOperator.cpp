/*
 * Each title and traffic line is first stored in the record, then passed to the interface that is
 * shown.
 */
#include "app/RecordingOperator.h"

#include "app/OperatorRecord.h"

namespace vendrix {

void RecordingOperator::TrafficLine(const std::string& text) {
    record_.AddTrafficLine(text);
    shown_.TrafficLine(text);
}

void RecordingOperator::Title(const std::string& text, bool changed) {
    record_.SetTitle(text);
    shown_.Title(text, changed);
}

}  // namespace vendrix
