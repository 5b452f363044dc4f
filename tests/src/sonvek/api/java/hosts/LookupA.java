// Host objects of the method lookup tests: one name with two signatures, and a class of its own
// with the same name again.
public class LookupA {
    public String echo(String s) { return "A:" + s; }
    public int echo(int v) { return v + 1; }
}
