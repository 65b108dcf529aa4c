#include <cstdio>

int main() {
    std::fputs("kalvex-cli: not ready yet\n", stderr);
    return 2;
}
