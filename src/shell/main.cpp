#include "platform/diag.hpp"

int main() {
  tarvel::diag("[Bridge] Tarvel 0.1");
  return 0;
}
