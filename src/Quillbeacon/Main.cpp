#include "Quillbeacon/Program.h"

int main() {
  return Quillbeacon::wWinMain();
}
