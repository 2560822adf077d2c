/* A shared object with none of a vendor library's entry points. */
int qs_vendor_stub_marker = 1;
