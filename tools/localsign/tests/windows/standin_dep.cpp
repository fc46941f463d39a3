// A stand-in for a library that a token maker's PKCS#11 module depends on. Built
// twice by run-under-wine: the genuine copy beside the stand-in module, and a planted
// copy in the working folder that must never be the one loaded.
#ifndef STANDIN_LABEL
#error "STANDIN_LABEL must name the token label this copy reports"
#endif

extern "C" __declspec(dllexport) const char* standin_token_label()
{
    return STANDIN_LABEL;
}
