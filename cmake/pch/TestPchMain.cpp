// The program that compiles the test executables' precompiled header (cmake/SonvekTestBuild.cmake).
int main()
{
    return 0;
}
