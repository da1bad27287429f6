// A program importing a DLL that no one ships: the loader must refuse to start it, with its own message.

extern "C" __declspec(dllimport) int corvaneAbsentEntry();

int main() {
    return corvaneAbsentEntry();
}
