#pragma once

// The protocol control characters by name: lane envelopes and items, log cleaning, the dial
// link's frames and the settlement records all speak these.

namespace vendrix::ctl {

constexpr char STX = '\x02';
constexpr char ETX = '\x03';
constexpr char ENQ = '\x05';
constexpr char ACK = '\x06';
constexpr char NAK = '\x15';
constexpr char DC1 = '\x11';
constexpr char DC2 = '\x12';
constexpr char ESC = '\x1B';
constexpr char FS = '\x1C';
constexpr char GS = '\x1D';
constexpr char RS = '\x1E';
constexpr char US = '\x1F';

}  // namespace vendrix::ctl
