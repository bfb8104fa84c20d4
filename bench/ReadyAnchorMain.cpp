// Does nothing: the time it takes from its start to its exit is what loading the main program's
// libraries costs, the floor under the program's ready time.
int main() {
  return 0;
}
