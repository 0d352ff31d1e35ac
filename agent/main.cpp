#include <cstdio>

int main()
{
    std::fputs("rivoAgent is not built yet: this placeholder only stands where the agent will be.\n", stderr);
    return 1;
}
