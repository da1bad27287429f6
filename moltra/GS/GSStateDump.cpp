// The text and image dumps of a draw's state.
//
// No dump file is written here: the register state, the vertex list, the transfer list, the transfer
// images and the privileged registers are neither formatted nor saved, and no file named by a path is
// created.

#include "moltra/GS/GSState.h"

void GSState::DumpVertices(const std::string&) {}

void GSState::DumpDrawState(bool, bool, bool) {}

void GSState::WriteTransferImages() {}

void GSPrivilegedRegisters::DumpText(const std::string&) const {}
