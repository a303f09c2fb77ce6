#include <cstdio>

int main() {
  std::puts("Marvek project. Database. Version: 1.0");
  return 0;
}
