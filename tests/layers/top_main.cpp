// The planted program on top: its link, not its code, is the fault.
int main() { return 0; }
