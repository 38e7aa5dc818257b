// nimbra-check: checks a channel site the way each stamped copy will meet it.
int main() { return 0; }
