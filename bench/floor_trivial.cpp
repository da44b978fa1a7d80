// The floor of starting a program: a static executable that ends at once.
// Its start-to-exit time is what any command-line tool pays before it does
// anything.
int main() { return 0; }
