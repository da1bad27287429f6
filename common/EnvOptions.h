#pragma once
// Options from environment variables, turned into values by one set of rules. Every part of the program reads
// its variables through these; processEnvironment is the one place the environment itself is read.
//  - Presence: on when the variable is set, whatever its text (the empty string too).
//  - Switch: on when set, not empty and not starting with '0'.
//  - Leading-one switch: on when the first character is '1'.
//  - Integer: unset or empty gives the default; otherwise a base-10 number from the first character (leading
//    blanks and a sign accepted) with nothing left over and inside the range, else the default.
//  - Lenient integer: the C library's lenient conversion of the leading digits (leading blanks and a sign
//    accepted, the rest ignored); 0 when unset or without digits.
//  - Count: a lenient integer that is not negative.
//  A lenient value that does not fit its option's range is clamped to it, with a warning line that names the
//  option; no text, however long, negative or malformed, goes beyond that.
//  - Path: the text unchanged; unset means absent.
// The parse functions take the variable's text (null when unset), so they can be tested alone.

#include <cstdint>
#include <functional>

// Looks a variable up by name; null when it is not set.
using EnvironmentLookup = std::function<const char*(const char*)>;

// The process environment.
const char* processEnvironment(const char* name);

bool parsePresenceOption(const char* text);
bool parseSwitchOption(const char* text);
bool parseLeadingOneOption(const char* text);
int32_t parseIntOption(const char* text, int32_t fallback, int32_t min, int32_t max);
int64_t parseLenientIntOption(const char* text, int64_t min, int64_t max, const char* name = "option");
uint64_t parseCountOption(const char* text, const char* name = "option");

// The same rules on a variable of the process environment, read at each call.
bool readEnvPresence(const char* name);
bool readEnvSwitch(const char* name);
bool readEnvLeadingOne(const char* name);
// An integer option with an inclusive range.
int32_t readEnvInt(const char* name, int32_t fallback, int32_t min, int32_t max);
uint64_t readEnvCount(const char* name);
// Null when unset.
const char* readEnvPath(const char* name);
