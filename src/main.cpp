#include <cstdio>

int main() {
    std::puts("Quorvanel PC Care: the window arrives with the desktop shell.");
    return 0;
}
