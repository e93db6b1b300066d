// Linked with the whole of one layer's library and only what that library links: a call into a
// layer it may not use has no definition here and fails the link.
int main()
{
    return 0;
}
