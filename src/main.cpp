/*
 * Program entry: hands control to process_entry, which runs the application.
 */
#include "app/app.h"

int main() {
  zavri::process_entry();
}
