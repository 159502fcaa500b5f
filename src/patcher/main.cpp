// Entry point of Tidewell.exe.
int main() { return 0; }
