// A class in the unnamed package.
public class Plain {
    public static void main(String[] args) {
        System.out.println("plain " + args.length);
    }
}
