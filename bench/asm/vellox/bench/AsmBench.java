package vellox.bench;

import org.objectweb.asm.ClassReader;
import org.objectweb.asm.ClassWriter;
import org.objectweb.asm.Opcodes;

/**
 * The ASM anchor of the benchmark: rewrites every class of a bundle with
 * {@link TrackerTransform}, pass after pass in one JVM, and prints the time
 * of each pass for the C++ side:
 *
 * <pre>
 *   java -cp asm.jar:asm-tree.jar:classes vellox.bench.AsmBench BUNDLE WARMUP PASSES
 * </pre>
 *
 * Output lines: "jvm ...", "warmup k seconds", "pass k seconds", and at the
 * end "result outputBytes rewritten failed" for the last pass.
 */
public final class AsmBench {
    private long outputBytes;
    private int rewritten;
    private int failed;

    /**
     * One class, as an agent built on ASM would rewrite it: null when there
     * is nothing to hand back (an interface, or no tracker call inserted).
     * The writer shares the reader's constant pool and copies the methods
     * that pass through unchanged, ASM's fast path for a transformation that
     * adds code; the input's stack map frames are kept, not recomputed.
     */
    static byte[] rewrite(byte[] image, int classNumber) {
        ClassReader reader = new ClassReader(image);
        if ((reader.getAccess() & Opcodes.ACC_INTERFACE) != 0) return null;
        ClassWriter writer = new ClassWriter(reader, 0);
        TrackerTransform transform = new TrackerTransform(writer, classNumber, true);
        reader.accept(transform, 0);
        return transform.inserted() ? writer.toByteArray() : null;
    }

    private double pass(ClassBundle bundle) {
        outputBytes = 0;
        rewritten = 0;
        failed = 0;
        long start = System.nanoTime();
        for (int i = 0; i < bundle.images.length; i++) {
            try {
                byte[] out = rewrite(bundle.images[i], bundle.classNumbers[i]);
                if (out != null) {
                    outputBytes += out.length;
                    rewritten++;
                }
            } catch (RuntimeException e) {
                // A method that grows past the format's limits, for instance.
                failed++;
            }
        }
        return (System.nanoTime() - start) / 1e9;
    }

    public static void main(String[] args) throws Exception {
        if (args.length != 3) {
            System.err.println("usage: AsmBench BUNDLE WARMUP PASSES");
            System.exit(2);
        }
        ClassBundle bundle = ClassBundle.read(args[0]);
        int warmup = Integer.parseInt(args[1]);
        int passes = Integer.parseInt(args[2]);
        System.out.println("jvm " + System.getProperty("java.vm.name") + " " + System.getProperty("java.vm.version")
                + ", ASM " + ClassReader.class.getPackage().getImplementationVersion());
        AsmBench bench = new AsmBench();
        for (int k = 1; k <= warmup; k++) System.out.println("warmup " + k + " " + bench.pass(bundle));
        for (int k = 1; k <= passes; k++) {
            System.out.println("pass " + k + " " + bench.pass(bundle));
            System.out.flush();
        }
        System.out.println("result " + bench.outputBytes + " " + bench.rewritten + " " + bench.failed);
    }
}
