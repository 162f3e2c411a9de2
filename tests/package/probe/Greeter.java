package probe;

// The program that the package test rewrites and runs: a loop (stack map
// frames), a handler (exception table) and a new array, so that the rewritten
// class exercises the relocated tables under the verifier.
public class Greeter {
    static String greet(String who, int times) {
        StringBuilder text = new StringBuilder("hello");
        for (int i = 0; i < times; i++) {
            text.append(' ').append(who);
        }
        return text.toString();
    }

    static int parse(String number) {
        try {
            return Integer.parseInt(number);
        } catch (NumberFormatException e) {
            return -1;
        }
    }

    public static void main(String[] args) {
        int[] counts = new int[2];
        counts[0] = parse("2");
        counts[1] = parse("two");
        System.out.println(greet("world", counts[0]));
        System.out.println(counts[1]);
    }
}
