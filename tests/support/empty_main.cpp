// The whole program of a library's link check: everything else comes from
// the library, linked in whole.
int main() { return 0; }
