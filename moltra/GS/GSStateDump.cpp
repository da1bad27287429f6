// The text and image dumps of a draw's state.
//
// No dump file is written here: the register state, the vertex list, the transfer list and the transfer
// images are neither formatted nor saved, and no file named by a path is created.

#include "moltra/GS/GSState.h"

void GSState::DumpVertices(const std::string&) {}

void GSState::DumpDrawState(bool, bool, bool) {}

void GSState::WriteTransferImages() {}
