#include <cstdio>

int main()
{
    std::puts("veskproxy");
    return 0;
}
