// The text dumps of a draw's state.

#include "moltra/GS/GSState.h"

// The vertex list is not written as text here: the file named by path is neither created nor written.
void GSState::DumpVertices(const std::string&) {}
