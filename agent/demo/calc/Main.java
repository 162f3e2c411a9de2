package calc;

/** Prints the value of each expression given on the command line. */
public final class Main {
    private Main() {}

    public static void main(String[] args) {
        for (String arg : args) {
            System.out.println(arg + " = " + Parser.parse(arg).value());
        }
    }
}
