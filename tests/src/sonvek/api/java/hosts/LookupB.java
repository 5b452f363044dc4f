public class LookupB {
    public String echo(String s) { return "B:" + s; }
}
