// rcnode: the controller daemon's entry (start-up steps come with the start-up spine).
int main() { return 0; }
