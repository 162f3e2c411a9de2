package vellox.corpus;

import java.io.IOException;
import java.io.PrintWriter;
import java.io.StringWriter;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.TreeMap;
import java.util.spi.ToolProvider;
import java.util.stream.IntStream;
import org.objectweb.asm.ClassReader;
import org.objectweb.asm.ClassVisitor;
import org.objectweb.asm.Opcodes;
import org.objectweb.asm.tree.AbstractInsnNode;
import org.objectweb.asm.tree.ClassNode;
import org.objectweb.asm.tree.FieldNode;
import org.objectweb.asm.tree.JumpInsnNode;
import org.objectweb.asm.tree.LookupSwitchInsnNode;
import org.objectweb.asm.tree.MethodNode;
import org.objectweb.asm.tree.TableSwitchInsnNode;
import org.objectweb.asm.util.CheckClassAdapter;

/**
 * Checks every class image that the corpus runner wrote, with ASM as a reader
 * independent of the library:
 *
 *   java vellox.corpus.CorpusChecker --inputs DIR --outputs DIR --manifest FILE
 *        [--javap-sample N]
 *
 * The manifest ("<class number> <outcome> <path>" per class) says what the
 * runner did with each class. A class must be rewritten exactly when it is no
 * interface and has a method the library selects. Each new image must parse,
 * pass ASM's structural checks, keep the class's members, hold in every
 * method exactly the input code plus the tracker calls with every code
 * offset carried over (InstrumentedCode), and verify with consistent stack
 * map frames (FrameCheck). Then javap must read a sample of the new images
 * of classes without branches or switches. Exit status 0 when all of it
 * holds for every class.
 */
public final class CorpusChecker {
    private static final int FAILURES_SHOWN = 20;
    /** A method kept as it was must be large enough for a rewrite to break a limit. */
    static final int SMALLEST_KEPT_CODE = 16384;

    /** classNumber holds the runner's unsigned 32-bit number. */
    record ManifestLine(int classNumber, String outcome, String path) {}

    /** What the check of one class found. */
    static final class ClassVerdict {
        final String path;
        final List<String> problems = new ArrayList<>();
        boolean rewritten;
        boolean withoutBranches;
        final List<String> keptMethods = new ArrayList<>();
        int checkedMethods;

        ClassVerdict(String path) {
            this.path = path;
        }
    }

    private final Path inputs;
    private final Path outputs;
    private final ClassHierarchy hierarchy = new ClassHierarchy();

    private CorpusChecker(Path inputs, Path outputs) {
        this.inputs = inputs;
        this.outputs = outputs;
    }

    public static void main(String[] args) throws IOException {
        Map<String, String> options = new TreeMap<>();
        for (int i = 0; i + 1 < args.length; i += 2) options.put(args[i], args[i + 1]);
        if (!options.containsKey("--inputs") || !options.containsKey("--outputs")
                || !options.containsKey("--manifest")) {
            System.err.println("usage: CorpusChecker --inputs DIR --outputs DIR --manifest FILE"
                               + " [--javap-sample N]");
            System.exit(2);
        }
        CorpusChecker checker = new CorpusChecker(Path.of(options.get("--inputs")),
                                                  Path.of(options.get("--outputs")));
        int javapSample = Integer.parseInt(options.getOrDefault("--javap-sample", "0"));
        boolean passed = checker.run(readManifest(Path.of(options.get("--manifest"))), javapSample);
        System.exit(passed ? 0 : 1);
    }

    static List<ManifestLine> readManifest(Path file) throws IOException {
        List<ManifestLine> lines = new ArrayList<>();
        for (String line : Files.readAllLines(file)) {
            String[] fields = line.split(" ", 3);
            if (fields.length != 3) throw new IOException("bad manifest line: " + line);
            lines.add(new ManifestLine(Integer.parseUnsignedInt(fields[0]), fields[1], fields[2]));
        }
        return lines;
    }

    private boolean run(List<ManifestLine> manifest, int javapSample) {
        if (manifest.isEmpty()) {
            System.out.println("the manifest lists no class");
            return false;
        }
        IntStream.range(0, manifest.size()).parallel().forEach(i -> {
            try {
                hierarchy.add(Files.readAllBytes(inputs.resolve(manifest.get(i).path())));
            } catch (IOException | RuntimeException e) {
                // The class's own check reports it.
            }
        });
        ClassVerdict[] verdicts = new ClassVerdict[manifest.size()];
        IntStream.range(0, manifest.size()).parallel()
                 .forEach(i -> verdicts[i] = checkClass(manifest.get(i)));

        int rewritten = 0, rewrittenPassing = 0, unchanged = 0, failing = 0, methods = 0;
        List<String> kept = new ArrayList<>();
        List<ClassVerdict> javapCandidates = new ArrayList<>();
        for (ClassVerdict verdict : verdicts) {
            boolean ok = verdict.problems.isEmpty();
            if (verdict.rewritten) {
                rewritten++;
                if (ok) rewrittenPassing++;
                if (ok && verdict.withoutBranches) javapCandidates.add(verdict);
            } else {
                unchanged++;
            }
            methods += verdict.checkedMethods;
            for (String method : verdict.keptMethods) kept.add(verdict.path + ": " + method);
            if (!ok && failing++ < FAILURES_SHOWN)
                System.out.println("FAILED " + verdict.path + ": " + String.join("; ", verdict.problems));
        }
        for (String method : kept) System.out.println("kept its input code (large method): " + method);
        int javapFailures = javapSample > 0 ? runJavapSample(javapCandidates, javapSample) : 0;

        System.out.println("hierarchy: " + hierarchy.size() + " classes");
        System.out.println("rewritten classes: " + rewrittenPassing + " of " + rewritten + " pass ("
                           + methods + " rewritten methods verified, " + kept.size()
                           + " large methods kept as they were)");
        System.out.println("unchanged classes: " + unchanged + "; classes failing: " + failing);
        return failing == 0 && javapFailures == 0 && rewritten > 0;
    }

    private ClassVerdict checkClass(ManifestLine line) {
        ClassVerdict verdict = new ClassVerdict(line.path());
        try {
            checkClass(line, verdict);
        } catch (IOException | RuntimeException e) {
            verdict.problems.add(e.toString());
        }
        return verdict;
    }

    private void checkClass(ManifestLine line, ClassVerdict verdict) throws IOException {
        byte[] inputBytes = Files.readAllBytes(inputs.resolve(line.path()));
        ClassNode input = readClass(inputBytes);
        Path outputFile = outputs.resolve(line.path());
        boolean wanted = needsRewrite(input);
        switch (line.outcome()) {
            case "failed" -> verdict.problems.add("the runner failed on this class");
            case "unchanged" -> {
                if (wanted) verdict.problems.add("handed back unchanged, but it has methods to rewrite");
                if (Files.exists(outputFile)) verdict.problems.add("an image was written all the same");
            }
            case "rewritten" -> {
                verdict.rewritten = true;
                if (!wanted) verdict.problems.add("rewritten, but no method of it is to be rewritten");
                checkRewritten(line, input, inputBytes, Files.readAllBytes(outputFile), verdict);
            }
            default -> verdict.problems.add("unknown outcome " + line.outcome());
        }
    }

    static ClassNode readClass(byte[] bytes) {
        ClassNode node = new ClassNode();
        new ClassReader(bytes).accept(node, ClassReader.EXPAND_FRAMES);
        return node;
    }

    static boolean needsRewrite(ClassNode input) {
        if ((input.access & Opcodes.ACC_INTERFACE) != 0) return false;
        for (MethodNode method : input.methods)
            if (MethodSelection.kindOf(input.name, method) != MethodSelection.Kind.UNCHANGED) return true;
        return false;
    }

    private void checkRewritten(ManifestLine line, ClassNode input, byte[] inputBytes,
                                byte[] outputBytes, ClassVerdict verdict) {
        ClassNode output;
        try {
            output = readClass(outputBytes);
            // ASM's structural checks of names, descriptors, opcodes, labels
            // and frames, from the compressed frames as they are in the file.
            new ClassReader(outputBytes).accept(withDefinedClassFlags(new CheckClassAdapter(null, false)), 0);
        } catch (RuntimeException e) {
            verdict.problems.add("ASM cannot read the new image: " + e);
            return;
        }
        String members = compareMembers(input, output);
        if (members != null) {
            verdict.problems.add(members);
            return;
        }
        int[] codeLengths = codeLengths(inputBytes);
        verdict.withoutBranches = true;
        for (int m = 0; m < input.methods.size(); m++) {
            MethodNode in = input.methods.get(m), out = output.methods.get(m);
            MethodSelection.Kind kind = MethodSelection.kindOf(input.name, in);
            if (kind != MethodSelection.Kind.UNCHANGED && hasBranches(in)) verdict.withoutBranches = false;
            InstrumentedCode.Result result =
                InstrumentedCode.compare(in, out, kind, line.classNumber(), m, verdict.problems);
            if (result == InstrumentedCode.Result.MISMATCH) continue;
            if (result == InstrumentedCode.Result.KEPT_INPUT) {
                if (codeLengths[m] < SMALLEST_KEPT_CODE)
                    verdict.problems.add(in.name + in.desc + ": left as it was (" + codeLengths[m]
                                         + " bytes of code)");
                else
                    verdict.keptMethods.add(in.name + in.desc + " (" + codeLengths[m] + " bytes)");
                continue;
            }
            if (kind == MethodSelection.Kind.UNCHANGED) continue;
            verdict.checkedMethods++;
            String problem = FrameCheck.check(output, out, hierarchy);
            if (problem != null) {
                boolean inputAlike = FrameCheck.check(input, in, hierarchy) != null;
                verdict.problems.add(in.name + in.desc + ": " + problem
                                     + (inputAlike ? " (the input method fails this check too)" : ""));
            }
        }
    }

    /** Class access flags that the class file format defines. */
    private static final int DEFINED_CLASS_FLAGS = Opcodes.ACC_PUBLIC | Opcodes.ACC_FINAL
        | Opcodes.ACC_SUPER | Opcodes.ACC_INTERFACE | Opcodes.ACC_ABSTRACT | Opcodes.ACC_SYNTHETIC
        | Opcodes.ACC_ANNOTATION | Opcodes.ACC_ENUM | Opcodes.ACC_MODULE;

    /**
     * The virtual machine ignores class access flags that the format does not
     * define, and some generated JDK classes set one (0x0002, the
     * java/lang/invoke holders); ASM's checks refuse it. The flags themselves
     * are compared with the input's elsewhere, so the check sees only the
     * defined ones.
     */
    static ClassVisitor withDefinedClassFlags(ClassVisitor next) {
        return new ClassVisitor(Opcodes.ASM9, next) {
            @Override
            public void visit(int version, int access, String name, String signature,
                              String superName, String[] interfaces) {
                super.visit(version, access & DEFINED_CLASS_FLAGS, name, signature, superName, interfaces);
            }
        };
    }

    /** Everything but the code must stay as it was. */
    static String compareMembers(ClassNode a, ClassNode b) {
        if (a.version != b.version || a.access != b.access || !a.name.equals(b.name)
                || !Objects.equals(a.superName, b.superName) || !a.interfaces.equals(b.interfaces)
                || !Objects.equals(a.signature, b.signature)
                || !Objects.equals(a.sourceFile, b.sourceFile))
            return "the class header changed";
        if (a.fields.size() != b.fields.size()) return "the fields changed";
        for (int i = 0; i < a.fields.size(); i++) {
            FieldNode x = a.fields.get(i), y = b.fields.get(i);
            if (x.access != y.access || !x.name.equals(y.name) || !x.desc.equals(y.desc)
                    || !Objects.equals(x.signature, y.signature) || !Objects.equals(x.value, y.value))
                return "field " + x.name + " changed";
        }
        if (a.methods.size() != b.methods.size()) return "the number of methods changed";
        for (int i = 0; i < a.methods.size(); i++) {
            MethodNode x = a.methods.get(i), y = b.methods.get(i);
            if (x.access != y.access || !x.name.equals(y.name) || !x.desc.equals(y.desc)
                    || !Objects.equals(x.signature, y.signature)
                    || !Objects.equals(x.exceptions, y.exceptions))
                return "method " + x.name + x.desc + " changed its header";
        }
        if (a.innerClasses.size() != b.innerClasses.size()
                || !Objects.equals(a.nestHostClass, b.nestHostClass)
                || !Objects.equals(a.nestMembers, b.nestMembers)
                || !Objects.equals(a.outerClass, b.outerClass))
            return "the class attributes changed";
        return null;
    }

    static boolean hasBranches(MethodNode method) {
        for (AbstractInsnNode insn : method.instructions)
            if (insn instanceof JumpInsnNode || insn instanceof TableSwitchInsnNode
                    || insn instanceof LookupSwitchInsnNode)
                return true;
        return false;
    }

    /** code_length of each method's Code attribute (0 without one), read from the raw class file. */
    static int[] codeLengths(byte[] bytes) {
        ClassReader reader = new ClassReader(bytes);
        char[] buffer = new char[reader.getMaxStringLength()];
        int offset = reader.header + 6;                           // access, this, super
        offset += 2 + 2 * reader.readUnsignedShort(offset);       // interfaces
        int fieldCount = reader.readUnsignedShort(offset);
        offset += 2;
        for (int i = 0; i < fieldCount; i++) offset = skipAttributes(reader, offset + 6);
        int methodCount = reader.readUnsignedShort(offset);
        offset += 2;
        int[] lengths = new int[methodCount];
        for (int m = 0; m < methodCount; m++) {
            int attributes = reader.readUnsignedShort(offset + 6);
            offset += 8;
            for (int a = 0; a < attributes; a++) {
                String name = reader.readUTF8(offset, buffer);
                int length = reader.readInt(offset + 2);
                if (name.equals("Code")) lengths[m] = reader.readInt(offset + 10);
                offset += 6 + length;
            }
        }
        return lengths;
    }

    private static int skipAttributes(ClassReader reader, int offset) {
        int count = reader.readUnsignedShort(offset);
        offset += 2;
        for (int i = 0; i < count; i++) offset += 6 + reader.readInt(offset + 2);
        return offset;
    }

    /**
     * javap, an independent reader of its own, must read new images of
     * classes whose code has no branch or switch, and show the tracker calls.
     * Returns the number of sampled classes it did not read cleanly.
     */
    private int runJavapSample(List<ClassVerdict> candidates, int sampleSize) {
        ToolProvider javap = ToolProvider.findFirst("javap").orElse(null);
        if (javap == null) {
            System.out.println("javap: not available in this runtime");
            return 1;
        }
        candidates.sort((x, y) -> x.path.compareTo(y.path));
        int count = Math.min(sampleSize, candidates.size());
        int failures = 0;
        for (int i = 0; i < count; i++) {
            ClassVerdict verdict = candidates.get((int) ((long) i * candidates.size() / count));
            StringWriter out = new StringWriter(), err = new StringWriter();
            String file = outputs.resolve(verdict.path).toString();
            int status = javap.run(new PrintWriter(out), new PrintWriter(err), "-v", "-c", "-p", file);
            String text = out.toString();
            boolean clean = status == 0 && err.toString().isEmpty()
                            && !text.lines().anyMatch(l -> l.startsWith("Error:"))
                            && text.contains("// Method " + InstrumentedCode.CORPUS.owner() + ".");
            if (!clean) {
                failures++;
                System.out.println("javap FAILED on " + verdict.path + " (status " + status + "): "
                                   + err.toString().strip());
            }
        }
        System.out.println("javap: " + (count - failures) + " of " + count
                           + " sampled classes without branches read cleanly");
        return count == 0 ? 1 : failures;
    }
}
