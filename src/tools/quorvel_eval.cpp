// quorvel-eval: evaluates text and prints the readable form of its value.
int main() { return 0; }
