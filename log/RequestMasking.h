#pragma once
#include <string>

namespace vendrix {

// Masks card data in a request rendering (name=value fields separated by FS) before it is
// logged. Masked characters become "X":
//  - Track2: everything except "=" and the four characters before the first "=" of the value
//    (the last four of the value when it has no "=");
//  - AcctNo: everything except its last four characters;
//  - ExpDate, CVVData, PINBlock: everything.
// A value runs to the next FS or to the end of the text, so apply it to the rendering alone,
// before it is placed into a log line. Every occurrence of each field is masked. Pure; any
// thread.
std::string MaskRequestForLog(const std::string& rendering);

}  // namespace vendrix
