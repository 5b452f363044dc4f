// A host object with none of the methods the services call; one of the names exists with another
// signature, which must count as missing too.
public class EmptyHost {
    public String onProductStarting(String s) { return s; }
}
