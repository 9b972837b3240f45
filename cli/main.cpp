#include <cstdio>
int main(int argc, char** argv) {
    std::fputs("usage: corvane-cli fixed|regions [options] --output DIR INPUT...\n", stderr);
    return 2;
}
