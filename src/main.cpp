#include "lib/app.h"

int main() {
  zavri::process_entry();
}
