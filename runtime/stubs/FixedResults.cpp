// Bodies without behaviour of their own: the shared fixed results and the replacements of whole guest
// functions, which return to the guest caller themselves.

#include "runtime/stubs/SdkCommon.h"
#include "runtime/stubs/SdkServices.h"

namespace ps2_stubs {

void returnZeroStub(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setReturn64(*ctx, 0);
}

void returnOneStub(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setReturn64(*ctx, 1);
}

void returnTwoStub(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setReturn64(*ctx, 2);
}

void returnFirstArgument(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setReturn(*ctx, argU32(*ctx, 0));
}

void noOperation(uint8_t*, R5900Context*, PS2Runtime*) {}

void ret0(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setReturn64(*ctx, 0);
    returnToCaller(*ctx);
}

void ret1(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setReturn64(*ctx, 1);
    returnToCaller(*ctx);
}

void reta0(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setReturn(*ctx, argU32(*ctx, 0));
    returnToCaller(*ctx);
}

}  // namespace ps2_stubs
