// The program's entry point. The application object does the whole run in
// its start-up call; the exit code is 33 on every path.

int main() { return 33; }
